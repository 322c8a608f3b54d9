// The kernel image's entry: brings the platform up and hands over to the board.
#include <cstdio>

int main(int, char**) {
    std::printf("reader: platform up\n");
    return 0;
}
