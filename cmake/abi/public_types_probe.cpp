// The types whose layout the library promises to keep, as one exported
// function takes them: abidw describes a type only where an exported symbol
// reaches it, and the inline ones (all of json_object.h, JsonObject::Key
// among it) are reached by no symbol of the library itself. Its dump,
// compared with cmake/abi/public-types.abi, is the second half of the ABI
// check. The list is that of the stability promise in the README; a type
// added to the promise is added here, and the baseline is refreshed.
#include <exported_script_information.h>
#include <js_document.h>
#include <json_object.h>
#include <scripts_js_lock.h>
#include <scripts_js_parser.h>
#include <tools.h>
#include <topic.h>

namespace Bdl2AbiProbe {

__attribute__((visibility("default"))) void publicTypes(
    const BindleManager::ExportedScriptInformation*, const BindleManager::ExportedScriptInformation::Exercise*,
    const BindleManager::ExportedScriptInformation::Script*, const BindleManager::ExportedScriptInformation::UploadState*,
    const BindleManager::Topic*, const BindleManager::JsParser<TarnUtils::JsonObject, QJsonObject>*,
    const BindleManager::JsParser<TarnUtils::JsonArray, QJsonArray>*, const BindleManager::ScriptsJsParser*,
    const BindleManager::SaveFile*, const BindleManager::ScriptsJsLock*, const BindleManager::ScriptsJsLockHolder*,
    const TarnUtils::JsonObject*, const TarnUtils::JsonObject::Key*, const TarnUtils::JsonArray*)
{
}

__attribute__((visibility("default"))) void exceptionTypes(const BindleManager::FileReadError*,
    const BindleManager::FileSaveError*, const BindleManager::JsDocumentParseError*,
    const BindleManager::ScriptsJsRecordError*, const BindleManager::TopicError*, const BindleManager::TopicKeyError*,
    const BindleManager::TopicTypeError*, const BindleManager::ScriptsJsLockTimeoutError*,
    const BindleManager::ScriptsJsLockCreateError*, const BindleManager::ScriptsJsLockLostError*,
    const TarnUtils::JsonError*, const TarnUtils::JsonKeyError*, const TarnUtils::JsonTypeError*,
    const TarnUtils::JsonParseError*)
{
}

} // namespace Bdl2AbiProbe
