#pragma once

#include "fault_courier_options.hpp"

#include <QDialog>

#include <memory>

namespace Ui {
class fault_courier_dialog;
}

class QCloseEvent;
struct crash_report_data;

// The crash dialog: tells the user that the program stopped, takes a comment and an e-mail address,
// sends the report on Quit or Restart (or saves it after a failed upload) and can start the program again.
class fault_courier_dialog : public QDialog
{
    Q_OBJECT

public:
    explicit fault_courier_dialog(fault_courier_options options, QWidget* parent = nullptr);
    ~fault_courier_dialog() override;

protected:
    // While a report is being sent the window cannot be closed: the upload ends by itself, within its
    // time-outs, and then tells its result.
    void closeEvent(QCloseEvent* event) override;

private:
    void restart_and_send();
    void send_report_and_close();
    void offer_to_save(const crash_report_data& data);
    void tell_internal_error();

    fault_courier_options m_options;
    std::unique_ptr<Ui::fault_courier_dialog> m_ui;
    bool m_sending = false;
};
