/*
 * Storage for the plug-in's global state, zeroed at load because it is static.
 */
#include "variable.h"

PluginGlobals plugin_globals;
