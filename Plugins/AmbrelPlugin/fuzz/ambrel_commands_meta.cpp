// The command object's messages are translated through its meta-object, which only the whole plug-in
// defines (with every command it runs). A program that compiles in only the import sources it tests
// takes this one: the messages read as written, as in a program without a translation.
#include "AmbrelCommands.h"

const QMetaObject AmbrelCommands::staticMetaObject = QObject::staticMetaObject;
