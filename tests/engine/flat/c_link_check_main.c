/* Links every function the engine's C header declares: the build fails on one that is
 * declared and defined nowhere. Run, it checks that none of them resolved to null. */

#include <stdio.h>

typedef void (*FlatFn)(void);
extern const FlatFn kEveryFlatFunction[];
extern const int kEveryFlatFunctionCount;

int main(void) {
    for (int i = 0; i < kEveryFlatFunctionCount; ++i) {
        if (kEveryFlatFunction[i] == NULL) {
            fprintf(stderr, "entry %d has no definition\n", i);
            return 1;
        }
    }
    return 0;
}
