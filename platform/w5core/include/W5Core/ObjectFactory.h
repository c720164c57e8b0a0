#pragma once

#include <W5Core/w5core_export.h>

#include <QtCore/QString>

#include <functional>
#include <map>
#include <mutex>

class Camera;
class W5Object;

// Creates objects from their description files, by the class the file names.
class W5CORE_EXPORT ObjectFactory
{
public:
    static ObjectFactory* instance();

    // A new object (caller owns) of the file's class with its description read and its data not
    // loaded; the caller calls load(). Null, with an error logged, for a missing, unreadable or
    // invalid file or an unknown class; *reason (when given) then says why the file's class is not
    // known (it is no regular file of a description's size, not a description, of an unknown class),
    // and stays empty when the description of a known class fails (that failure is told as a model's).
    W5Object* createObject(const QString& modelFilePath, QString* reason = nullptr);

    template<class T> void registerClass()
    {
        registerCreator(QString::fromLatin1(T::staticMetaObject.className()), [] { return new T(); });
    }
    void registerCreator(const QString& className, std::function<W5Object*()> creator);
    bool isRegistered(const QString& className) const;

    void registerCalibrationCameraReader(std::function<Camera*(const QString& path)> reader);
    Camera* createCameraFromCalibration(const QString& path) const;

private:
    ObjectFactory();

    mutable std::mutex m_mutex;
    std::map<QString, std::function<W5Object*()>> m_creators;
    std::function<Camera*(const QString&)> m_calibrationReader;
};
