// A loadable module for the loader tests: it calls into the program that loads it
// (its only undefined references) and defines an entry and a global of its own.
// C++ names of the test program, exported by pattern and by full name.
struct LoaderTestHost {
    static int triple(int x);
};
int loaderTestHostQuad(int x);

extern "C" {

extern int loaderTestHostValue;   // the test program's, exported by its export list
int loaderTestHostTwice(int x);

int loaderTestModuleCounter = 5;

static int constructed;
__attribute__((constructor)) static void loaderTestConstruct() { constructed = 1000; }

int loaderTestEntry(int x) { return loaderTestHostTwice(x) + loaderTestHostValue + constructed; }

int* loaderTestHostValueSeen() { return &loaderTestHostValue; }

int loaderTestCxxEntry(int x) { return LoaderTestHost::triple(x) + loaderTestHostQuad(x); }

}
