#pragma once

#include <nghttp2/nghttp2.h>

#include <memory>

namespace corvexis::server {

// Frees an nghttp2 object with the library's own call.
template <auto Free>
struct Nghttp2Free {
  template <class T>
  void operator()(T* object) const noexcept {
    Free(object);
  }
};

// Owning handles of the nghttp2 objects that the server, its tests and the
// fuzz targets make.
using Nghttp2Session = std::unique_ptr<nghttp2_session, Nghttp2Free<&nghttp2_session_del>>;
using Nghttp2Callbacks =
    std::unique_ptr<nghttp2_session_callbacks, Nghttp2Free<&nghttp2_session_callbacks_del>>;
using Nghttp2Option = std::unique_ptr<nghttp2_option, Nghttp2Free<&nghttp2_option_del>>;
using Nghttp2Deflater = std::unique_ptr<nghttp2_hd_deflater, Nghttp2Free<&nghttp2_hd_deflate_del>>;
using Nghttp2Inflater = std::unique_ptr<nghttp2_hd_inflater, Nghttp2Free<&nghttp2_hd_inflate_del>>;

}  // namespace corvexis::server
