#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <W5Core/FileFilterName.h>

#include <QDialog>
#include <QPointer>

#include <memory>
#include <optional>

namespace Ui {
class ProcessingDialogClass;
}
class JobProgressMonitor;
class ProcessManager;
class Processor;
class PropertyBrowser;
class QTableWidgetItem;
class StepDelegate;

// Runs legacy processors over point clouds step by step: one row per model with its processor, the
// steps of the current row with their algorithms and parameters, parameter files, backups, and a run
// of all processors one after the other. The dialog owns the processors of its rows.
class ZK_WIDGETS_EXPORT ProcessingDialog : public QDialog
{
    Q_OBJECT

public:
    explicit ProcessingDialog(QWidget* parent = nullptr);
    ~ProcessingDialog() override;

    // Takes the processor over and appends a row for it.
    void addProcessor(Processor* processor);
    // A new processor for a cloud file (owned by the caller), or null when the file does not open.
    Processor* loadModel(const QString& path);
    void initStepTableAndSelectAllItems();
    void setCurrentItem(QTableWidgetItem* item);
    void stepAlgorithmChanged(int algorithmIndex);
    void stepChanged(QTableWidgetItem* item);
    void stepSelectionChanged();
    // Asks what the user wants for a modified model, then prepares it for the run; false stops.
    bool validProcessor(Processor* processor);
    void setBackupVisible(bool visible);
    bool useBackup() const;
    void setFileFilterName(const FileFilterName& name);
    // A question asked first when Start is pressed (Yes goes on, No stops); none when empty. A caller
    // whose models are written at once by the run says so here.
    void setStartConfirmation(const QString& text);

    int rowCount() const;
    Processor* processorAt(int row) const;
    bool isRunning() const;
    Ui::ProcessingDialogClass* form() const { return m_ui.get(); }

protected:
    void setUseBackup(bool use);
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private Q_SLOTS:
    void on_pushResetDefault_clicked();
    void on_buttonDeselectAll_clicked();
    void on_buttonSelectAll_clicked();
    void processFinished();
    void on_buttonRemoveModel_clicked();
    void on_buttonStartProcess_clicked();
    void on_loadParamsButton_clicked();
    void on_saveParamsButton_clicked();

private:
    enum class ModelChoice { Keep, Save };

    std::optional<ModelChoice> askBeforeRun(Processor* processor);
    bool saveBeforeRun(Processor* processor);
    void prepareForRun(Processor* processor);
    QList<Processor*> selectedProcessors() const;
    QList<int> selectedRows() const;
    QTableWidgetItem* firstSelectedItem() const;
    void setAllChecks(Qt::CheckState state);
    QString parameterFolder() const;

    std::unique_ptr<ProcessManager> m_processManager;
    std::unique_ptr<JobProgressMonitor> m_progressMonitor;
    std::unique_ptr<Ui::ProcessingDialogClass> m_ui;
    QPointer<PropertyBrowser> m_parameterBrowser;
    StepDelegate* m_stepDelegate = nullptr;
    FileFilterName m_fileFilterName;
    QString m_startConfirmation;
};
