#pragma once
// A goal line for bench/lib.sh, which shows every benchmark's goals in one form
// and judges them (OK or MISSED): what is measured, its value, the limit it
// must not pass, the unit of both ("x" for a ratio), and the figures behind it.
#include <cstdarg>
#include <cstdio>
#include <string>

namespace bench {

inline void goal(const std::string& what, double value, double limit, const char* unit, const std::string& figures)
{
    std::printf("GOAL\t%s\t%.6f\t%g\t%s\t%s\n", what.c_str(), value, limit, unit, figures.c_str());
    std::fflush(stdout);
}

// The figures behind a goal, printf-style.
[[gnu::format(printf, 1, 2)]] inline std::string figures(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// ours / peer against a limit, with both figures shown.
inline void ratio(const std::string& what, double ours, double peer, double limit, const char* unit = "s")
{
    goal(what, ours / peer, limit, "x", figures("ours %.4g %s, peer %.4g %s", ours, unit, peer, unit));
}

} // namespace bench
