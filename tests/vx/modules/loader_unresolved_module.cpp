// A module whose reference the loading program defines but does not export: it must
// not link.
extern "C" {

int loaderTestHostHidden(int x);

int loaderUnresolvedEntry(int x) { return loaderTestHostHidden(x); }

}
