// The REST file API below the web root: GET /api/v1/file/PATH lists a directory as JSON
// or returns a file's bytes, POST stores the request body as the file (making missing
// folders), DELETE removes it.
//
// Paths are the web root followed by the rest of the URI; one that would leave the
// root (a ".." segment, a backslash, no "/" after the prefix) is refused with 400.
// Without a user account in the boot parameters, writes and deletes are allowed only
// in the web root's "user" folder (403 elsewhere); with an account every request has
// already been authenticated.
#pragma once

#include <string>

struct mg_connection;

int Rest_File(mg_connection* conn);

// The file path of a request URI below root: false when the URI does not name a path
// inside the root. *inUserFolder: the path lies below root/user/.
bool RestFilePath(const std::string& root, const char* uri, std::string* path, bool* inUserFolder);
// The listing text of a directory: {"data":[{"name":"%s","dir":%s,"size":%lu}, ...]}.
bool RestFileListing(const std::string& dir, std::string* text);
