#pragma once
// The character set a C library converts text in, for the one library that
// converts names through it (libarchive, whose 7z names are UTF-16 on disk).

namespace platform::locale {

// While one lives, the calling thread's multibyte text is UTF-8, whatever the
// user's locale (LC_CTYPE only). On POSIX a thread locale of C.UTF-8; on
// Windows nothing, as libarchive there converts 7z names through UTF-16
// (wide strings) and never through the locale's code page when asked for the
// UTF-8 or wide forms.
class Utf8CharacterSet {
public:
    Utf8CharacterSet();
    ~Utf8CharacterSet();
    Utf8CharacterSet(const Utf8CharacterSet&) = delete;
    Utf8CharacterSet& operator=(const Utf8CharacterSet&) = delete;

private:
    void* previous_ = nullptr;
};

} // namespace platform::locale
