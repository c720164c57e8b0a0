#pragma once

#include <W5Db/w5db_export.h>

#include <QList>
#include <QString>

namespace zk {

// A row of the host's workspace table.
struct WorkspaceDefine
{
    const char* key;
    const char* title;
    const char* webPage;
    int flag;
};

// An edition of the product: a workspace row with the toolboxes and menu categories it shows.
// The masks are bit sets over the toolbox and category tables; all bits set means no restriction.
class W5DB_EXPORT WorkspaceGeometryClass
{
public:
    WorkspaceGeometryClass(const WorkspaceDefine& row, unsigned int toolboxMask, unsigned int categoryMask);

    QString key() const { return m_key; }
    QString title() const { return m_title; }
    QString webPage() const { return m_webPage; }
    // Row flag 1: an add-on edition, shown only beside a base edition.
    bool isAddOn() const { return m_flag == 1; }
    unsigned toolboxMask() const { return m_toolboxMask; }
    unsigned categoryMask() const { return m_categoryMask; }
    bool showsToolbox(int index) const;
    bool showsCategory(int index) const;

private:
    QString m_key;
    QString m_title;
    QString m_webPage;
    int m_flag;
    unsigned m_toolboxMask;
    unsigned m_categoryMask;
};

class W5DB_EXPORT WorkspaceGeometryClassManager
{
public:
    static WorkspaceGeometryClassManager& instance();

    void addWorkspaceGeometryClasses(const QList<WorkspaceGeometryClass>& classes);
    // Drops classes with an empty or repeated key (warning); true when a base edition remains.
    bool initAllGeometryClasses();
    QList<WorkspaceGeometryClass> classes() const { return m_classes; }
    // The first base edition; null when none.
    const WorkspaceGeometryClass* currentClass() const;
    void clear() { m_classes.clear(); }

private:
    WorkspaceGeometryClassManager() = default;
    QList<WorkspaceGeometryClass> m_classes;
};

} // namespace zk
