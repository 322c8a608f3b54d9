// remLib: the identity (user and password) with which network drives log in to hosts.
#pragma once

#include <vxWorks.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sets the current identity (texts are copied, at most 63 characters each; null is
// empty). OK.
STATUS remCurIdSet(const char* newUser, const char* newPasswd);
// Copies the current user (and password when passwd is not null) out, 64 bytes each.
void remCurIdGet(char* user, char* passwd);

#ifdef __cplusplus
}
#endif
