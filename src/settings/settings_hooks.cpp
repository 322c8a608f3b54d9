/*
 * Defines the shared service table, whose pointers all start null.
 */
#include "settings/settings_hooks.h"

SettingsServices gSettingsServices;
