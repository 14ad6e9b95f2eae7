// Must not compile: the reader marks the members of an object it has met in
// one 64-bit mask, so a shape of 65 members is refused. The test
// json_shape_member_limit builds this file and expects that refusal.
#include <array>

#include "corvexis/json/reader.hpp"

namespace {

struct Wide {};

constexpr std::array<corvexis::json::Member<Wide>, 65> kMembers{};
constexpr corvexis::json::Shape<Wide> kShape{.expected = "struct Wide", .members = kMembers};

}  // namespace

const corvexis::json::Shape<Wide>* wide_shape() { return &kShape; }
