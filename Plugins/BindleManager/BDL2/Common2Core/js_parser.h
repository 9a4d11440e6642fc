/// @file
/// JS documents and the records of a bindle, in one include: JsParser
/// (js_document.h) holds one JS document in memory; ScriptsJsParser
/// (scripts_js_parser.h) is the scripts index "scripts.js" of a bindle,
/// ExportedScriptInformation (exported_script_information.h) one record of
/// it, and Topic (topic.h) one entry of a script's topics file.
#pragma once

#include "exported_script_information.h"
#include "js_document.h"
#include "scripts_js_parser.h"
#include "topic.h"
