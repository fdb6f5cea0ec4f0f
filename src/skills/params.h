#pragma once
// Readers of skill arguments: the one home of every rule by which a skill
// reads a value from its argument map.
//
// --- Interface ---
// Each rule is named for what it accepts. Skills differ on purpose (a numeric
// text counts for a shell time-out but not for a desktop coordinate), so
// each skill keeps the rule its schema promises; pick the reader by rule,
// never write another. None throws, whatever the map holds: a map that is
// not an object reads as one with no keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "skills/skill.h"

namespace ferrow::skills {

// --- Integers ---

// Lenient: a number (fraction cut toward zero), an integer, or a text that is
// wholly an optional sign and decimal digits within the 64-bit range;
// anything else, absent, or null gives `def`. A number beyond the 64-bit
// range is held at its ends.
int64_t getIntParam(const Args& args, std::string_view key, int64_t def);

// Numbers only: as getIntParam, but a text never counts (it gives `def`).
int64_t getNumberParam(const Args& args, std::string_view key, int64_t def);

// Numbers only, and whether one was given: a number with its fraction cut
// toward zero, an integer beyond the 64-bit range held at its end. A number
// in fractional or exponent form whose size reaches 9.2e18 counts as no
// number at all, as does anything that is not a JSON number.
std::optional<int64_t> findNumberParam(const Args& args, std::string_view key);

// A JSON number exactly as given, before any cut: for ranges that apply to
// the value the caller wrote (a quality of 100.5 is out of 1 to 100).
std::optional<double> findNumberAsGiven(const Args& args, std::string_view key);

// Required, and an error says what was wrong: "missing '<key>' parameter"
// when absent; a number (fraction cut toward zero, held at the 64-bit ends);
// an integer taken as it is (one above the signed range is read as its
// two's-complement bits); a text read as the decimal integer at its start
// after leading blanks, the rest ignored ("invalid integer value for
// '<key>': <text>" when it does not begin with one); anything else "invalid
// type for '<key>': expected integer, got <type>", the type named as a Go
// decoder would name it.
Result<int64_t> getRequiredIntParam(const Args& args, std::string_view key);

// --- Booleans ---

// A JSON boolean; anything else, absent or null gives `def`.
bool getBoolParam(const Args& args, std::string_view key, bool def = false);

// A JSON boolean, or the text "true" exactly (as true); anything else false.
bool getBoolOrTrueText(const Args& args, std::string_view key);

// --- Texts ---

// A JSON string; anything else, absent or null gives the empty text.
std::string getStringParam(const Args& args, std::string_view key);

}  // namespace ferrow::skills
