#pragma once
// Entry points of the batch jobs and the properties dialog, for the main window.
#include <memory>

#include "kestrin/jobs/job_host.h"
#include "kestrin/settings/settings.h"

class QWidget;

namespace catalog {
class CatalogSet;
}

namespace kestrin {

// Modal "Reorder Progress" dialog for 40008, 40009 or 40010, or "Checksum
// Progress" for Fix Checksums (40023); returns when it ends.
void runReorderDialog(QWidget* parent, int command, JobHost& host, const Settings& settings);
// Modal "Zip Progress" dialog for 40017 (Zip) or 40018 (Unzip).
void runArchiveDialog(QWidget* parent, int command, JobHost& host, const Settings& settings);
// Modeless "Rom Properties" dialog of the marked row; one more per call. With
// catalogs, its Catalog group names the game.
void openPropertiesDialog(QWidget* parent, JobHost& host,
                          std::shared_ptr<const catalog::CatalogSet> catalogs = nullptr);

} // namespace kestrin
