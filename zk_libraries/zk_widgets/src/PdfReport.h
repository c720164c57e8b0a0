#pragma once
#include <zk_widgets/zk_widgets_export.h>

#include "HelpSystem.h"

#include <QDialog>
#include <QImage>
#include <QStringList>

#include <memory>

namespace Ui {
class PdfReportDialog;
}

// Collects the site, survey and processing information of a volume report before the caller
// writes it as PDF. The entered values are remembered between runs.
class ZK_WIDGETS_EXPORT PdfReport : public QDialog, public HelpAvailable
{
    Q_OBJECT

public:
    explicit PdfReport(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
    ~PdfReport() override;

    void setScreenshot(const QImage& image);
    bool screenshot() const;

    void setFilename(const QString& fileName);
    QString filename() const;

    void setSectionSurveys(const QStringList& names);
    bool include_section_survey() const;
    QString selected_section_survey() const;

    // The company name, or the site name when no company is given.
    QString title() const;
    // The site name when a company name is given, otherwise empty.
    QString subtitle() const;
    QStringList surveyInformation() const;
    QStringList processingInformation() const;
    QStringList notes();

    QString helpSection() const override;

protected:
    void showEvent(QShowEvent* event) override;

private Q_SLOTS:
    void on_okButton_clicked();

private:
    void readSettings();
    void writeSettings();

    std::unique_ptr<Ui::PdfReportDialog> m_ui;
    QImage screenshotImage;
    QString fileName;
};
