# Reading POST /chat requests: content type, body limit, JSON rules.
corvexis_module(server_request
  SOURCES src/chat_request.cpp src/media_type.cpp
  DEPS corvexis::json corvexis::support corvexis_asio tl::expected)

corvexis_test(server_request
  SOURCES tests/chat_request_test.cpp tests/chat_request_conformance_test.cpp
  DEPS corvexis::server_request corvexis::test_support)
