/*
 * Collects workspace definitions in one process-wide manager and decides which of them is current.
 * Definitions are first appended unchecked, then initAllGeometryClasses() drops those with an
 * empty or repeated key, and currentClass() picks the first that is not an add-on. Each definition
 * also answers, from two bit masks, which toolboxes and categories it shows.
 */
#include <W5Db/Workspace.h>

#include "DbLog.h"

#include <QSet>

namespace zk {

namespace {

bool maskShows(unsigned mask, int index)
{
    // All bits set means no restriction, even for an index beyond the mask's 32 bits. Otherwise
    // bit n decides: mask 5 shows 0 and 2. The range test comes before the shift, which would be
    // undefined for a negative or too large index.
    if (mask == ~0u)
        return true;
    return index >= 0 && index < 32 && (mask & (1u << index)) != 0;
}

} // namespace

WorkspaceGeometryClass::WorkspaceGeometryClass(
    const WorkspaceDefine& row, unsigned int toolboxMask, unsigned int categoryMask)
    : m_key(row.key ? QString::fromUtf8(row.key) : QString())
    , m_title(row.title ? QString::fromUtf8(row.title) : QString())
    , m_webPage(row.webPage ? QString::fromUtf8(row.webPage) : QString())
    , m_flag(row.flag)
    , m_toolboxMask(toolboxMask)
    , m_categoryMask(categoryMask)
{ }

bool WorkspaceGeometryClass::showsToolbox(int index) const
{
    return maskShows(m_toolboxMask, index);
}

bool WorkspaceGeometryClass::showsCategory(int index) const
{
    return maskShows(m_categoryMask, index);
}

WorkspaceGeometryClassManager& WorkspaceGeometryClassManager::instance()
{
    static WorkspaceGeometryClassManager manager;
    return manager;
}

void WorkspaceGeometryClassManager::addWorkspaceGeometryClasses(const QList<WorkspaceGeometryClass>& classes)
{
    m_classes.append(classes);
}

bool WorkspaceGeometryClassManager::initAllGeometryClasses()
{
    QList<WorkspaceGeometryClass> kept;
    QSet<QString> keys;
    for (const WorkspaceGeometryClass& geometryClass : m_classes) {
        if (geometryClass.key().isEmpty()) {
            W5DB_LOG(zk::db::detail::log_warning, QStringLiteral("A workspace without a key is ignored"));
            continue;
        }
        if (keys.contains(geometryClass.key())) {
            W5DB_LOG(zk::db::detail::log_warning,
                QStringLiteral("The workspace %1 is defined twice; the later one is ignored")
                    .arg(geometryClass.key()));
            continue;
        }
        keys.insert(geometryClass.key());
        kept.append(geometryClass);
    }
    // The first definition of a key wins, in the order of adding. Replacing the list invalidates
    // pointers handed out earlier by currentClass().
    m_classes = kept;
    return currentClass() != nullptr;
}

const WorkspaceGeometryClass* WorkspaceGeometryClassManager::currentClass() const
{
    for (const WorkspaceGeometryClass& geometryClass : m_classes) {
        if (!geometryClass.isAddOn())
            return &geometryClass;
    }
    return nullptr;
}

} // namespace zk
