/*
 * Queues work as calls on the QCoreApplication object, so it runs on that object's thread. With no
 * application, posted work is dropped and no thread counts as main.
 */
#include "host/app/qt/QtMainExecutor.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace zelto {

void QtMainExecutor::post(std::function<void()> work) {
    auto* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
}

bool QtMainExecutor::isMainThread() const {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace zelto
