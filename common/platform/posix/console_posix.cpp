#include "common/platform/console.h"

#include <clocale>
#include <csignal>
#include <cwchar>

#include <locale.h>
#include <unistd.h>

namespace platform::console {
namespace {

volatile std::sig_atomic_t gSeen = 0;
void (*gHandler)() = nullptr;

extern "C" void onSignal(int signal)
{
    if (gSeen != 0) {
        // The second press: the user wants out now, and the shell reports the signal.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    gSeen = 1;
    if (gHandler) gHandler();
}

// The widths of C.UTF-8, whatever locale the process runs in.
class Utf8Widths {
public:
    Utf8Widths() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr))) {}
    ~Utf8Widths()
    {
        if (locale_) ::freelocale(locale_);
    }
    Utf8Widths(const Utf8Widths&) = delete;
    Utf8Widths& operator=(const Utf8Widths&) = delete;

    std::size_t of(char32_t c) const
    {
        if (c < 0x80 || !locale_) return 1;
        const locale_t before = ::uselocale(locale_);
        const int width = ::wcwidth(static_cast<wchar_t>(c));
        ::uselocale(before);
        return width < 0 ? 1 : std::size_t(width);
    }

private:
    locale_t locale_;
};

} // namespace

void prepare() { std::signal(SIGXFSZ, SIG_IGN); }

std::size_t cellWidth(char32_t c)
{
    static const Utf8Widths widths;
    return widths.of(c);
}

void useUserLocale()
{
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C");
}

bool isTerminal(std::FILE* stream) { return stream != nullptr && ::isatty(::fileno(stream)) == 1; }

bool understandsEscapes(std::FILE* stream) { return isTerminal(stream); }

std::vector<std::string> utf8Arguments(int argc, char** argv) { return {argv, argv + argc}; }

void onInterrupt(void (*handler)())
{
    gHandler = handler;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Restart interrupted calls: the flag is seen between blocks, and code below
    // need not treat EINTR as a failed transfer.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace platform::console
