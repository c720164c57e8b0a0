/*
 * Turns an action description into a QAction and keeps its state in step with the project
 * selection. A click on the action reaches trigger(), which checks the selection and then either
 * emits triggered() and calls run(), or shows the message that explains why the command is
 * unavailable. The two subclasses decide validity from one shared count of the selected items that
 * pass validCast(). acceptOnly() builds the unavailable message from the command's label and a
 * readable form of an item class name.
 */
#include <W5Db/Command.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItem.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/ThreadSafeMsgBox.h>

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QHash>
#include <QIcon>
#include <QKeySequence>

namespace zk {

namespace {

// A null field gives a null QString, so the isEmpty() checks in the constructor treat null and
// empty text alike.
QString fromC(const char* text)
{
    return text ? QString::fromUtf8(text) : QString();
}

// Display names of item classes that the generic rule would name poorly.
const QHash<QString, const char*>& friendlyNames()
{
    // Built once, on first use. The texts are only marked for translation here; friendlyName()
    // translates them at each lookup.
    static const QHash<QString, const char*> names = {
        { QStringLiteral("UnstructuredPointCloudItem"), QT_TRANSLATE_NOOP("zk::Command", "point cloud") },
        { QStringLiteral("GridPointCloudItem"), QT_TRANSLATE_NOOP("zk::Command", "structured scan") },
        { QStringLiteral("TriangleMeshesItem"), QT_TRANSLATE_NOOP("zk::Command", "mesh") },
        { QStringLiteral("AmbrelSurveyItem"), QT_TRANSLATE_NOOP("zk::Command", "Ambrel survey") },
        { QStringLiteral("AmbrelTrajectoryItem"), QT_TRANSLATE_NOOP("zk::Command", "Ambrel trajectory") },
        { QStringLiteral("CameraItem"), QT_TRANSLATE_NOOP("zk::Command", "camera") },
        { QStringLiteral("OrthophotoItem"), QT_TRANSLATE_NOOP("zk::Command", "orthophoto") },
        { QStringLiteral("UCSItem"), QT_TRANSLATE_NOOP("zk::Command", "UCS") },
        { QStringLiteral("PolyLineItem"), QT_TRANSLATE_NOOP("zk::Command", "polyline") },
        { QStringLiteral("ModelItem"), QT_TRANSLATE_NOOP("zk::Command", "model") },
        { QStringLiteral("EntityItem"), QT_TRANSLATE_NOOP("zk::Command", "entity") },
    };
    return names;
}

// "DepthGrid2D" -> "depth grid 2D"; words without lower-case letters (acronyms) keep their case.
QString splitClassName(const QString& name)
{
    QStringList words;
    QString word;
    auto flush = [&] {
        if (word.isEmpty())
            return;
        bool hasLower = false;
        for (QChar c : word)
            hasLower = hasLower || c.isLower();
        // A single letter is lowered as well, so "A" becomes "a" while "2D" and "UCS" stay as they
        // are.
        words.append(hasLower || word.size() == 1 ? word.toLower() : word);
        word.clear();
    };
    for (int i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        if (c == QLatin1Char('_')) {
            flush();
            continue;
        }
        const QChar previous = i > 0 ? name.at(i - 1) : QChar();
        const QChar next = i + 1 < name.size() ? name.at(i + 1) : QChar();
        // A capital after a capital or a digit starts a word only when a lower-case letter
        // follows: "UCSPlane" gives "UCS plane", while the D of a final "2D" stays with its digit.
        const bool breakBefore = (c.isDigit() && previous.isLower())
            || (c.isUpper()
                && (previous.isLower() || ((previous.isUpper() || previous.isDigit()) && next.isLower())));
        if (breakBefore)
            flush();
        word.append(c);
    }
    flush();
    return words.join(QLatin1Char(' '));
}

} // namespace

Command::Command(const ActionInfo& info, QObject* parent)
    : QObject(parent)
    , m_identifier(fromC(info.identifier))
    , m_label(info.label ? info.label : "")
    , m_tooltip(info.tooltip ? info.tooltip : "")
    , m_icon(fromC(info.icon))
    , m_shortcut(fromC(info.shortcut))
{
    setObjectName(m_identifier);
    m_action = new QAction(this);
    m_action->setObjectName(m_identifier);
    m_action->setText(text());
    m_action->setToolTip(tooltip());
    m_action->setStatusTip(tooltip());
    // QIcon needs a QGuiApplication, so under a plain QCoreApplication the action goes without its
    // icon.
    if (!m_icon.isEmpty() && qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        m_action->setIcon(QIcon(m_icon));
    if (!m_shortcut.isEmpty())
        m_action->setShortcut(QKeySequence(m_shortcut));
    connect(m_action, &QAction::triggered, this, [this] { trigger(); });
}

Command::~Command() = default;

void Command::init() { }

void Command::run() { }

bool Command::validCast(QObject*) const
{
    return true;
}

// Refreshes the status tip on each call but emits activeChanged() only when the state flips. The
// action is not disabled here, so a click on an inactive command still arrives at trigger().
void Command::updateStatus()
{
    const bool active = isSelectionValid();
    const QString message = getActionNotActiveMessage();
    m_action->setStatusTip(active || message.isEmpty() ? tooltip() : message);
    if (active != m_active) {
        m_active = active;
        Q_EMIT activeChanged(active);
    }
}

bool Command::isSelectionValid() const
{
    return true;
}

QString Command::text() const
{
    return QCoreApplication::translate("Action", m_label.constData());
}

QString Command::tooltip() const
{
    return QCoreApplication::translate("Action", m_tooltip.constData());
}

// Asks isSelectionValid() anew instead of relying on m_active, because the selection may have
// changed since the last updateStatus().
void Command::trigger()
{
    if (isSelectionValid()) {
        Q_EMIT triggered();
        run();
        return;
    }
    QWidget* parent
        = qobject_cast<QApplication*>(QCoreApplication::instance()) ? QApplication::activeWindow() : nullptr;
    ThreadSafeMsgBox::warning(parent, text(), getActionNotActiveMessage());
}

// "zk::DepthGrid2DItem" loses its scope, is not in the table, loses "Item" and comes out as "depth
// grid 2D". The table is searched before the suffix is cut because its keys are full class names.
QString Command::friendlyName(const QString& className)
{
    QString name = className;
    const int scope = name.lastIndexOf(QLatin1String("::"));
    if (scope >= 0)
        name = name.mid(scope + 2);
    const auto& table = friendlyNames();
    if (const auto found = table.constFind(name); found != table.constEnd())
        return QCoreApplication::translate("zk::Command", found.value());
    if (name.size() > 4 && name.endsWith(QLatin1String("Item")))
        name.chop(4);
    return QCoreApplication::translate("zk::Command", splitClassName(name).toUtf8().constData());
}

void Command::acceptOnly(const QString& message, const ActionInfo& info, const char* className)
{
    const QString name = QString::fromLatin1(className);
    // The two-argument arg() fills both places in one pass, so a "%2" inside the translated label
    // is not replaced.
    setActionNotActiveMessage(
        message.arg(QCoreApplication::translate("Action", info.label), friendlyName(name)));
    addAcceptedClassName(name);
}

// Returns false when there is no selection model to ask. Callers must test that result, because
// accepted and empty then look just like an empty selection, which m_runWithoutSelection may
// allow.
bool Command::countAccepted(int& accepted, bool& empty) const
{
    accepted = 0;
    empty = true;
    if (!m_workspaceManager || !m_workspaceManager->projectSelectionModel())
        return false;
    const QList<TreeItem*> items = m_workspaceManager->projectSelectionModel()->selectedItems();
    empty = items.isEmpty();
    for (TreeItem* item : items) {
        if (validCast(item))
            ++accepted;
    }
    return true;
}

Command_OnlyOne_t::Command_OnlyOne_t(const ActionInfo& info, QObject* parent)
    : Command(info, parent)
{ }

void Command_OnlyOne_t::updateStatus()
{
    Command::updateStatus();
}

bool Command_OnlyOne_t::isSelectionValid() const
{
    int accepted = 0;
    bool empty = true;
    if (!countAccepted(accepted, empty))
        return false;
    // Selected items that fail validCast() are not counted: three selected items with one accepted
    // pass. A selection with none accepted fails whatever the flag says.
    return accepted == 1 || (empty && m_runWithoutSelection);
}

Command_AtLeastN_t::Command_AtLeastN_t(const ActionInfo& info, int n, QObject* parent)
    : Command(info, parent)
    , m_n(n)
{ }

bool Command_AtLeastN_t::isSelectionValid() const
{
    int accepted = 0;
    bool empty = true;
    if (!countAccepted(accepted, empty))
        return false;
    // With m_n at 2, three selected items of which two are accepted pass. The test of empty keeps
    // an m_n of 0 from letting an empty selection through without the flag.
    return (!empty && accepted >= m_n) || (empty && m_runWithoutSelection);
}

} // namespace zk
