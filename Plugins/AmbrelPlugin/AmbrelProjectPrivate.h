#pragma once
// What the workspace's source files share of its hidden state.

#include "AmbrelProject.h"

#include <QtCore/QFile>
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
// Opens path as a new file of its own for writing (unbuffered): whatever lies at that name, a
// symbolic link too, is removed first, and a link planted meanwhile is never followed.
bool create_fresh(QFile& file, const QString& path);
// Opens path for writing, emptied, without following a symbolic link at its last component.
bool open_for_writing(QFile& file, const QString& path);
// Whether path, once every link is resolved, lies inside folder (also resolved); for a path that
// does not exist yet, its nearest existing ancestor does.
bool lies_inside(const QString& path, const QString& folder);

// An exclusive lock of this process on a folder for as long as the object lives (the system drops
// it when the process ends); without one, the object holds nothing.
class folder_guard
{
public:
    explicit folder_guard(const QString& folder);
    ~folder_guard();
    folder_guard(const folder_guard&) = delete;
    folder_guard& operator=(const folder_guard&) = delete;

private:
    int m_fd = -1;
};
} // namespace ambrel_fs
