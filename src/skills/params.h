#pragma once
// Readers of skill arguments shared by several skills.

#include <cstdint>
#include <string_view>

#include "skills/skill.h"

namespace ferrow::skills {

// An integer argument: a number (fraction cut toward zero), an integer, or a
// text of an optional sign and decimal digits; anything else, or absent, or
// null, gives `def`. Never fails. A float beyond the 64-bit range saturates.
int64_t getIntParam(const Args& args, std::string_view key, int64_t def);

}  // namespace ferrow::skills
