#pragma once

// The state of one save: the arrays of the new description, the files written so far (removed
// again when the save fails) and what to apply once the description is committed.

#include <W5Core/Model.h>

#include <tl/expected.hpp>

#include <QtCore/QString>

#include <functional>
#include <set>
#include <vector>

// Moves the reason of a failed step into error; true when the step succeeded.
inline bool succeeded(const tl::expected<void, QString>& result, QString& error)
{
    if (!result)
        error = result.error();
    return static_cast<bool>(result);
}

class Model::save_context
{
public:
    QString path; // the model file the save is for
    QString dataDir;
    QString oldDataDir;
    std::uint64_t generation = 0;
    bool all = false; // write every resident binary, dirty or not
    bool writeDirty = true; // false for a description-only save
    bool pathChanged = false;

    std::vector<array_record> records;
    std::vector<QString> written; // absolute paths written by this save
    std::vector<QString> superseded; // files to remove after the commit unless listed
    std::vector<std::function<void()>> onCommit;
    QString stagedDescription; // the staged description, once written

    // Writes "<base>.<generation>.arr" from data and lists it. The record carries role, layer,
    // count, components and type; file and bytes are filled here.
    tl::expected<void, QString> write(
        array_record record, const QString& base, const void* data, std::uint64_t componentSize);
    // Lists an existing file; a file outside the data folder (or any file, with forceCopy) is
    // copied in first.
    tl::expected<void, QString> keep(array_record record, const QString& existingPath, const QString& base,
        std::uint64_t componentSize, bool forceCopy = false);
    const array_record* find(const QString& role, const QString& layer = QString()) const;
    QString pathOf(const array_record& record) const { return dataDir + QLatin1Char('/') + record.file; }

private:
    QString uniqueFile(const QString& base);
    std::set<QString> m_usedFiles;
};
