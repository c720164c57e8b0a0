#pragma once
// What the workspace's source files share of its hidden state.

#include "AmbrelProject.h"

#include <QtCore/QPointer>

#include <rapidjson/document.h>

struct AmbrelProject::document
{
    rapidjson::Document json;
};

// A link a written static scan gives its tree item once the document is saved.
struct AmbrelProject::pending_link
{
    QPointer<TreeItem> item;
    QString hyperlink;
    bool unload = true;
};

// Whether the item or one of its ancestors is a backpack survey.
bool ambrel_in_survey(const TreeItem* item);
// Whether the item's hyperlink is "AMBREL://<name>/<guid>".
bool ambrel_links_to(const TreeItem* item, std::int32_t guid);

namespace ambrel_fs {
// Moves from to to only when to does not exist, atomically (QFile::rename may fall back to copying
// over an existing file).
bool move_if_absent(const QString& from, const QString& to);
// Moves from to to, replacing to in one step.
bool move_over(const QString& from, const QString& to);
} // namespace ambrel_fs
