// The array document of a topics file: what the library's own units share
// and hosts do not see.
#pragma once

#include "js_parser.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonArray>
#include <QtCore/QString>

namespace BindleManager {

// A topics file loaded from content read from it, with the rules and log
// lines of every array document.
class Q_DECL_HIDDEN TopicsDocument : public JsParser<TarnUtils::JsonArray, QJsonArray>
{
public:
    TopicsDocument(const QString& filePath, const QByteArray& content, bool mustExist)
        : JsParser(topicsJsGlobalName(), filePath, content, mustExist)
    {
    }

    // Throws where content, the file's, held JSON text that did not parse:
    // that leaves the array unset, as empty content does.
    void requireParsed(const QByteArray& content) const
    {
        if (content.isEmpty() || m_json.isValid())
            return;
        if (const std::optional<JsDocumentParseError> placed = placedParseError(content))
            throw *placed;
    }

    // Writes topics as the whole document into an open save file.
    void writeTopics(const QJsonArray& topics, SaveFile& saveFile)
    {
        set(topics);
        writeDocument(saveFile);
    }
};

} // namespace BindleManager
