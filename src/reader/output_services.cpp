#include "reader/output_services.h"

ReaderOutputServices gReaderOutputServices;
