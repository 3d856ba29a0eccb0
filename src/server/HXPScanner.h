#pragma once
// Reads the arguments of a remote-control frame the way a scan format such as
// "HXPSTART %d CMD DOUT %i %s HXPEND" spells it out: items are separated by
// any run of white space, literal words must match, and scanning stops at the
// first item that does not match; what was not scanned keeps the caller's
// value. Unlike a C scan it is bounded and strict: a number is decimal and
// fills its whole token; one that overflows, is not finite ("nan", "inf"), is
// hexadecimal ("0x10") or carries more ("1.5" for an integer, "5abc") is not
// scanned and is kept as the malformed token, so the handler can refuse the
// frame naming it. Words are cut to a length.

#include <cstddef>
#include <cstdint>
#include <string>

class HXPScanner {
public:
    explicit HXPScanner(const char* text);

    HXPScanner& Literal(const char* word);
    // A decimal whole number of 32 bits (for "%d" and "%i" alike: a remote
    // number is read one way, wherever it comes from).
    HXPScanner& Int(int32_t& out);
    HXPScanner& Float(float& out);
    HXPScanner& Double(double& out);
    // One blank-free word of at most maxLength characters.
    HXPScanner& Word(std::string& out, std::size_t maxLength);

    // Whether the next word (where scanning stands) is exactly `word`.
    bool NextIs(const char* word) const;

    // Conversions stored so far (literals not counted).
    int Count() const { return m_Count; }
    bool Failed() const { return m_Failed; }
    // Whether scanning stopped at a number item whose token was there but is
    // no number of that kind (the end token or the frame's end do not count).
    bool Malformed() const { return !m_Malformed.empty(); }
    // That token, cut to 40 characters.
    const std::string& MalformedToken() const { return m_Malformed; }

    // The client's counter of a frame: "HXPSTART %d", 0 when absent.
    static int32_t Counter(const char* frame);
    // A scan past "HXPSTART %d CMD <keyword>", the counter stored; the keyword's arguments follow.
    static HXPScanner Command(const char* frame, const char* keyword, int32_t& counter);

private:
    void SkipBlanks();
    // The token at the scan position; false at the end token or the frame's end.
    bool NumberToken(std::string& token);
    // Scanning stops at `token`, which was meant to be a number.
    void Refuse(const std::string& token);
    // A finite decimal number of at most `limit` in size that fills its token.
    template <typename T>
    HXPScanner& Real(T& out, double limit);

    const char* m_Pos;
    bool m_First = true;
    bool m_Failed = false;
    int m_Count = 0;
    std::string m_Malformed;
};
