// Carries a Lumora interface id, but its object is no IPlugin.
#include <QObject>
#include <QtPlugin>

class NotAPlugin : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.quorvex.software.lumora.plugins.w5mw_not_a_plugin")
};

#include "not_a_plugin.moc"
