#pragma once
// What the batch jobs and the properties dialog need of the main window's ROM
// list. The shell implements it; jobs never include shell headers.
#include <optional>
#include <string>
#include <vector>

#include "common/catalog/catalog.h"
#include "kestrin/engine/rom.h"

namespace kestrin {

class JobHost {
public:
    virtual ~JobHost() = default;
    // Copies of the selected rows' records, in list order. UI thread only.
    virtual std::vector<RomEntry> selectedEntries() const = 0;

    enum class MarkState { None, NotSelected, Unreadable, Ok };
    // The row where the current selection was started by click or key. UI thread only.
    virtual MarkState markedEntry(RomEntry& out) const = 0;

    // Rescans RomsDir and rebuilds the rows, keeping the sort. Callable from a
    // worker thread: the scan runs there, the model is reset on the UI thread.
    virtual void refreshRomList() = 0;

    // What Verify found for these rows (matches beside them), shown in the
    // rows' catalog cells; the rows themselves stay. UI thread only.
    virtual void showVerified(const std::vector<RomEntry>& rows, const std::vector<catalog::Match>& matches)
    {
        (void)rows;
        (void)matches;
    }

    // One line of what a job found, shown beside the row count until the list
    // is rebuilt. UI thread only.
    virtual void showJobSummary(const std::string& text) { (void)text; }
};

} // namespace kestrin
