// A Qt plug-in of another program: its code must never run in the loader.
#include <QObject>
#include <QtPlugin>

#include <cstdlib>

class ForeignPlugin : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.example.other.Plugin")
public:
    ForeignPlugin() { std::abort(); }
};

#include "foreign_plugin.moc"
