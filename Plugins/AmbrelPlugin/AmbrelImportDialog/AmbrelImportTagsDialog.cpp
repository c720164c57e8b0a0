/*
 * Shows the tags of one list as table rows, with mode buttons in each row and one vertical offset
 * for the whole list. The constructor builds the widgets and fills them without changing the list.
 * After the dialog is accepted, selectedModes() and verticalOffset() read the choices back, and
 * applyTo() writes them into a list. Row, button group index and tag index are the same number
 * throughout, which ties a choice to its tag.
 */
#include "AmbrelImportTagsDialog.h"

#include <DoubleAdaptedLineEdit.h>

#include <W5Core/Units.h>

#include <QtCore/QDateTime>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

AmbrelImportTagsDialog::AmbrelImportTagsDialog(
    const Ambrel::TagListImportInfo& tags, bool allowAnnotations, bool allowTargets, QWidget* parent)
    : QDialog(parent)
{
    // Creates the table, offset field and buttons that the rest of the constructor fills, so it
    // has to run first.
    setupUi();

    m_verticalOffsetLine->setDimensionType(Length);
    m_verticalOffsetLine->setActualMinValue(-999999.0);
    m_verticalOffsetLine->setActualMaxValue(999999.0);
    // The list keeps the offset in metres while setValue() takes the current display unit, hence
    // the conversion.
    m_verticalOffsetLine->setValue(UnitsOfMeasure::instance()->metersToCurr(tags.vertical_offset));

    m_tagTable->setRowCount(int(tags.tags.size()));
    for (int row = 0; row < int(tags.tags.size()); ++row) {
        const Ambrel::TagImportInfo& tag = tags.tags[std::size_t(row)];

        auto* modes = new QWidget(m_tagTable);
        auto* modesLayout = new QHBoxLayout(modes);
        modesLayout->setContentsMargins(0, 0, 0, 0);
        modesLayout->setSizeConstraint(QLayout::SetFixedSize);
        auto* group = new QButtonGroup(modes);
        group->setExclusive(true);
        const auto addButton = [&](int id, const char* icon, const QString& tip) {
            auto* button = new QToolButton(modes);
            button->setObjectName(QStringLiteral("mode_%1_%2").arg(row).arg(id));
            button->setCheckable(true);
            button->setAutoRaise(true);
            button->setIcon(QIcon(QString::fromLatin1(icon)));
            button->setIconSize(QSize(24, 24));
            button->setToolTip(tip);
            group->addButton(button, id);
            modesLayout->addWidget(button);
        };
        addButton(ModeSkip, ":/images/cancel48.png", tr("Skip"));
        if (allowAnnotations)
            addButton(ModeAnnotation, ":/images/tag_annotation.png", tr("Annotation"));
        if (allowTargets)
            addButton(ModeTarget, ":/images/tag_target.png", tr("Target"));

        // A stored mode is preselected only when its button was added above. A tag of kind 1
        // (target) with allowTargets false starts as skip, and accepting it unchanged yields skip.
        // This also keeps group->button(checked) from being null.
        int checked = ModeSkip;
        if (allowAnnotations && tag.kind == ModeAnnotation)
            checked = ModeAnnotation;
        else if (allowTargets && tag.kind == ModeTarget)
            checked = ModeTarget;
        group->button(checked)->setChecked(true);
        // A change in an exclusive group emits twice, for the button going off and for the one
        // going on; only the second is acted on.
        connect(group, qOverload<QAbstractButton*, bool>(&QButtonGroup::buttonToggled), this,
            [this](QAbstractButton*, bool on) {
                if (on)
                    updateImportButton();
            });
        // The position in m_groups must equal the row. If table sorting were enabled, the text
        // cells would move while the groups kept their places. Each group is owned by its row's
        // cell widget, not by this list.
        m_groups.append(group);
        m_tagTable->setCellWidget(row, 0, modes);

        m_tagTable->setItem(row, 1, new QTableWidgetItem(tag.name));
        m_tagTable->setItem(row, 2, new QTableWidgetItem(tag.icon, tag.type));
        // Truncated, not rounded: a tag never shows a later millisecond than it was taken at.
        const auto ms = static_cast<qint64>(std::trunc(tag.timestamp * 1000.0));
        // The timestamp is in seconds since the epoch: 12.3456 becomes 12345 ms and shows .345 as
        // its fraction, in local time.
        m_tagTable->setItem(row, 3,
            new QTableWidgetItem(
                QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"))));
        m_tagTable->setItem(row, 4, new QTableWidgetItem(tag.notes));
    }
    m_tagTable->resizeColumnsToContents();
    m_tagTable->resizeRowsToContents();

    // Connected only after the rows are filled, because each setItem() above would otherwise emit
    // cellChanged. The direct call then sets the button's first state.
    connect(m_tagTable, &QTableWidget::cellChanged, this, [this](int, int) { updateImportButton(); });
    updateImportButton();
}

AmbrelImportTagsDialog::~AmbrelImportTagsDialog() = default;

void AmbrelImportTagsDialog::setupUi()
{
    setObjectName(QStringLiteral("AmbrelImportTagsDialog"));
    resize(910, 534);
    setWindowTitle(tr("Import Ambrel Tags"));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(tr("Select the tags to import:"), this));

    m_tagTable = new QTableWidget(0, 5, this);
    m_tagTable->setObjectName(QStringLiteral("tagTable"));
    m_tagTable->setHorizontalHeaderLabels({ tr("Mode"), tr("Name"), tr("Type"), tr("Timestamp"), tr("Notes") });
    m_tagTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_tagTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_tagTable->setIconSize(QSize(24, 24));
    m_tagTable->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_tagTable->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_tagTable->horizontalHeader()->setSortIndicatorShown(true);
    m_tagTable->horizontalHeader()->setStretchLastSection(true);
    m_tagTable->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    m_tagTable->verticalHeader()->setVisible(false);
    m_tagTable->setWordWrap(false);
    layout->addWidget(m_tagTable);

    auto* offsetRow = new QFormLayout();
    m_verticalOffsetLine = new DoubleAdaptedLineEdit(this);
    m_verticalOffsetLine->setObjectName(QStringLiteral("verticalOffsetLine"));
    offsetRow->addRow(tr("Vertical offset:"), m_verticalOffsetLine);
    layout->addLayout(offsetRow);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    m_buttonImport = new QPushButton(QIcon(QStringLiteral(":/images/checkmark.png")), tr("Import"), this);
    m_buttonImport->setObjectName(QStringLiteral("buttonImport"));
    m_buttonImport->setEnabled(false);
    m_buttonImport->setDefault(true);
    m_buttonCancel = new QPushButton(QIcon(QStringLiteral(":/images/cancel48.png")), tr("Cancel"), this);
    m_buttonCancel->setObjectName(QStringLiteral("buttonCancel"));
    buttons->addWidget(m_buttonImport);
    buttons->addWidget(m_buttonCancel);
    layout->addLayout(buttons);

    connect(m_buttonImport, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_buttonCancel, &QPushButton::clicked, this, &QDialog::reject);
    setTabOrder(m_tagTable, m_buttonImport);
    setTabOrder(m_buttonImport, m_buttonCancel);
}

void AmbrelImportTagsDialog::updateImportButton()
{
    m_buttonImport->setEnabled(m_tagTable->rowCount() > 0);
}

QMap<int, int> AmbrelImportTagsDialog::selectedModes() const
{
    QMap<int, int> modes;
    for (int row = 0; row < m_groups.size(); ++row) {
        // checkedId() is -1 when nothing is checked, so such a row is left out just like skip.
        // Rows set to annotation, skip, target give {0: 0, 2: 1}.
        const int id = m_groups[row]->checkedId();
        if (id == ModeAnnotation || id == ModeTarget)
            modes.insert(row, id);
    }
    return modes;
}

double AmbrelImportTagsDialog::verticalOffset() const
{
    return m_verticalOffsetLine->actualValue();
}

void AmbrelImportTagsDialog::applyTo(Ambrel::TagListImportInfo& tags, const QMap<int, int>& modes, double offset)
{
    // Each tag is overwritten, so a row missing from the map loses its former kind: {0: 0, 2: 1}
    // on three tags gives kinds 0, 2, 1. The tags must be in the order the dialog showed them;
    // keys past the end are ignored.
    for (int i = 0; i < int(tags.tags.size()); ++i)
        tags.tags[std::size_t(i)].kind = modes.value(i, ModeSkip);
    tags.vertical_offset = offset;
}
