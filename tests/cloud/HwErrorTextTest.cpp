// The drivers' short status texts turned into the wording the cloud shows.

#include <gtest/gtest.h>

#include <ostream>

#include "cloud/HwErrorText.h"

namespace {

// One parameterised case: a driver's status text and the exact wording TranslateHwError must
// return for it.
struct Translation {
    const char* in;
    const char* out;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to name each parameter
// in test output; an empty input would print as nothing, so it is shown as "(empty)".
void PrintTo(const Translation& t, std::ostream* out) { *out << (*t.in != '\0' ? t.in : "(empty)"); }

class TranslateHwErrorTest : public ::testing::TestWithParam<Translation> {};

TEST_P(TranslateHwErrorTest, GivesTheReadableText) {
    // Streaming the input in adds it to the failure message, so a failing case names its text.
    EXPECT_EQ(Cloud::TranslateHwError(GetParam().in), GetParam().out) << GetParam().in;
}

// The table shows known words being replaced wherever they occur, even inside another word ("PROC"
// gives "PROvercurrent"), and every occurrence is replaced ("CAN CAN"). Underscores are dropped
// ("A_B_C" gives "ABC"). Text already in cloud wording is translated again ("Bus not connected"
// gives "Bus Bus not connected"), and unknown text passes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Texts, TranslateHwErrorTest,
    ::testing::Values(Translation{"", ""}, Translation{"All fine here", "All fine here"},
                      Translation{"Status: NotConnected", "Bus not connected"},
                      Translation{"MNE OC", "Motors not enabled Overcurrent"},
                      Translation{"no error", "No error"}, Translation{"No_Error", "No error"},
                      Translation{"VLAG", "Velocity lag"}, Translation{"velLag", "Velocity lag"},
                      Translation{"LAG", "Position lag"}, Translation{"DEAD", "Module dead"},
                      Translation{"bus dead", "Bus dead"}, Translation{"BUS", "Bus dead"},
                      Translation{"PROC", "PROvercurrent"}, Translation{"CAN", "CAN error"},
                      Translation{"CAN CAN", "CAN error CAN error"},
                      Translation{"_DEAD module 2 (CAN ID 32) not answering",
                                  "Module dead module 2 (CAN ID 32) not answering"},
                      Translation{"DEAD drive 2 (node 2) not answering", "Module dead drive 2 (node 2) not answering"},
                      Translation{"Remote_disconnected", "Remote disconnected"},
                      Translation{"Not_Connected", "Bus not connected"},
                      Translation{"Bus not connected", "Bus Bus not connected"},
                      Translation{"Ctrl Running", "Ctrl running"}, Translation{"A_B_C", "ABC"},
                      Translation{"COM BOWD ENC", "Comm. watchdog Brown out/Watchdog Encoder error"},
                      Translation{"comm watch dog, brown out or watch dog, over current",
                                  "Comm. watchdog, Brown out/Watchdog, Overcurrent"},
                      Translation{"motor not enabled, position lag, encoder error, module dead",
                                  "Motors not enabled, Position lag, Encoder error, Module dead"},
                      // Case-sensitive: lower-case words that are no rule stay.
                      Translation{"mne lag oc", "mne lag oc"}));

TEST(ReplaceTest, ReplacesEveryMatchOfTheExpression) {
    // The pattern is a regular expression, and each whole run of digits counts as one match, so
    // three runs give three "#".
    EXPECT_EQ(Cloud::Replace("a1b22c333", "[0-9]+", "#"), "a#b#c#");
    // "$&" in the replacement stands for the whole match, so each "ab" comes out doubled.
    EXPECT_EQ(Cloud::Replace("abab", "ab", "$&$&"), "abababab");
    // With no match the input comes back unchanged.
    EXPECT_EQ(Cloud::Replace("nothing", "x", "y"), "nothing");
}

}  // namespace
