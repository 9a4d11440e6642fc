// The record of one script, as every command of bdl2 names it.
#pragma once

#include <exported_script_information.h>

using Esi = BindleManager::ExportedScriptInformation;
