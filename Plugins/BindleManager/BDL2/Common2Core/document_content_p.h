// The errors of a load that judged the content of a JS document's file, made
// to carry that content: whoever explains one needs no second read.
#pragma once

#include "js_document.h"
#include "scripts_js_parser.h"
#include "topic.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace BindleManager {

// An error E of a load, with the content that load read.
template<typename E>
class Q_DECL_HIDDEN WithContent final : public E, public JsDocumentContent
{
public:
    WithContent(const E& error, const QString& filePath, const QByteArray& content)
        : E(error)
        , JsDocumentContent(filePath, content)
    {
    }
};

// What load gives; the errors it throws about the records or topics that
// content, the file's, holds carry that content.
template<typename Load>
auto judgingContent(const QString& filePath, const QByteArray& content, const Load& load) -> decltype(load())
{
    try {
        return load();
    } catch (const JsDocumentContent&) {
        throw;
    } catch (const ScriptsJsRecordError& e) {
        throw WithContent<ScriptsJsRecordError>(e, filePath, content);
    } catch (const TopicKeyError& e) {
        throw WithContent<TopicKeyError>(e, filePath, content);
    } catch (const TopicTypeError& e) {
        throw WithContent<TopicTypeError>(e, filePath, content);
    }
}

} // namespace BindleManager
