#pragma once
// The per-tag choice of how the tags of one tag list enter a survey, and the list's vertical offset.

#include "AmbrelProject.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtWidgets/QDialog>

class DoubleAdaptedLineEdit;
class QButtonGroup;
class QPushButton;
class QTableWidget;

class AmbrelImportTagsDialog : public QDialog
{
    Q_OBJECT

public:
    // Mode codes, also the ids of each row's buttons.
    enum : int { ModeAnnotation = 0, ModeTarget = 1, ModeSkip = 2 };

    AmbrelImportTagsDialog(const Ambrel::TagListImportInfo& tags, bool allowAnnotations, bool allowTargets,
        QWidget* parent = nullptr);
    ~AmbrelImportTagsDialog() override;

    // Row -> mode for the rows set to annotation or target; skipped rows are absent.
    QMap<int, int> selectedModes() const;
    // Metres.
    double verticalOffset() const;

    // Sets each tag's mode from the map (skip where it holds no row) and the list's offset: what a
    // caller does with an accepted dialog.
    static void applyTo(Ambrel::TagListImportInfo& tags, const QMap<int, int>& modes, double offset);

private:
    void setupUi();
    void updateImportButton();

    QTableWidget* m_tagTable = nullptr;
    DoubleAdaptedLineEdit* m_verticalOffsetLine = nullptr;
    QPushButton* m_buttonImport = nullptr;
    QPushButton* m_buttonCancel = nullptr;
    QList<QButtonGroup*> m_groups;
};
