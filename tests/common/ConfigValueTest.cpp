// The one reader of configuration numbers: the whole text is one finite
// decimal number, or nothing is taken.

#include "common/ConfigValue.h"

#include <gtest/gtest.h>

#include <string>

// Blanks around the number, a sign, an exponent and a bare trailing point are allowed; any other
// character, hex, an empty or blank text, NaN, infinity or a value that overflows double refuses
// the text.
TEST(ConfigValue, ANumberIsTheWholeTextAndFinite) {
    const struct {
        const char* text;
        bool taken;
        double value;
    } cases[] = {
        {"350", true, 350},      {" -12.5 ", true, -12.5}, {"3.5e2", true, 350},  {"+0", true, 0},
        {"90.", true, 90},       {"350x", false, 0},       {"x350", false, 0},    {"nan", false, 0},
        {"-nan", false, 0},      {"inf", false, 0},        {"infinity", false, 0}, {"1e999", false, 0},
        {"0x5a", false, 0},      {"", false, 0},           {" ", false, 0},       {"3\xff" "50", false, 0},
        {"3 50", false, 0},      {"-", false, 0},          {"1e", false, 0},      {"1,5", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        double value = -1.0;
        EXPECT_EQ(ConfigValue::ParseNumber(c.text, value), c.taken);
        // On refusal the output keeps the -1 it was given, so a caller's default survives.
        EXPECT_EQ(value, c.taken ? c.value : -1.0);
    }
}

TEST(ConfigValue, FloatIsRangeCheckedBeforeNarrowing) {
    tinyxml2::XMLDocument document;
    document.Parse("<E Huge=\"1e40\" Big=\"1e30\" Fine=\"170\" Word=\"170x\"/>");
    const tinyxml2::XMLElement* e = document.RootElement();
    float value = 5.0f;
    // Huge does not fit a float at all, and Big fits but lies outside ±1e5; both are refused, as
    // is a number with a trailing letter.
    EXPECT_EQ(ConfigValue::Float(e, "Huge", -1e5f, 1e5f, value), ConfigValue::Found::Refused);
    EXPECT_EQ(ConfigValue::Float(e, "Big", -1e5f, 1e5f, value), ConfigValue::Found::Refused);
    EXPECT_EQ(ConfigValue::Float(e, "Word", -1e5f, 1e5f, value), ConfigValue::Found::Refused);
    // A missing attribute is Absent rather than Refused, and no outcome but Taken writes the
    // value.
    EXPECT_EQ(ConfigValue::Float(e, "None", -1e5f, 1e5f, value), ConfigValue::Found::Absent);
    EXPECT_EQ(value, 5.0f);
    EXPECT_EQ(ConfigValue::Float(e, "Fine", -1e5f, 1e5f, value), ConfigValue::Found::Taken);
    EXPECT_EQ(value, 170.0f);
}
