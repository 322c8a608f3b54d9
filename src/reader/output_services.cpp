/*
 * Holds the shared service table and answers whether a focus lens exists.
 */
#include "reader/output_services.h"

#include "focus/focus_model.h"

ReaderOutputServices gReaderOutputServices;

int ReaderHasFocusLens() {
    return gReaderOutputServices.systemHasFocus ? gReaderOutputServices.systemHasFocus() : DoesSystemHaveFocus();
}
