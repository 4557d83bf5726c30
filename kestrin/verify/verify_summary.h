#pragma once
// How many images of a Verify run came out which way, for the closing
// summary of the window's job (and any other front end that counts them).
#include <cstddef>
#include <vector>

#include "common/catalog/catalog.h"
#include "kestrin/verify/verify.h"

namespace kestrin {

struct VerifySummary {
    std::size_t verified = 0;
    std::size_t bad = 0;        // bad dumps and overdumps
    std::size_t unknown = 0;    // hashed, and no catalog knows the image
    std::size_t other = 0;      // known with another verdict: hack, trained, fixed, alternate, translated, listed
    std::size_t failed = 0;     // could not be read
    std::size_t notChecked = 0; // not reached before a Stop

    std::size_t total() const { return verified + bad + unknown + other + failed + notChecked; }

    void count(const VerifiedRom& result)
    {
        switch (result.outcome) {
        case VerifiedRom::Outcome::NotRun: ++notChecked; return;
        case VerifiedRom::Outcome::Failed: ++failed; return;
        case VerifiedRom::Outcome::FromCache:
        case VerifiedRom::Outcome::Hashed: break;
        }
        switch (result.match.status) {
        case catalog::DumpStatus::Verified: ++verified; break;
        case catalog::DumpStatus::BadDump:
        case catalog::DumpStatus::Overdump: ++bad; break;
        case catalog::DumpStatus::Unknown: ++unknown; break;
        case catalog::DumpStatus::NotChecked: ++notChecked; break; // hashed without catalogs
        default: ++other; break;
        }
    }

    static VerifySummary of(const std::vector<VerifiedRom>& results)
    {
        VerifySummary summary;
        for (const VerifiedRom& result : results) summary.count(result);
        return summary;
    }
};

} // namespace kestrin
