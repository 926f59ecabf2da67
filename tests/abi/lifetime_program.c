/* A plain C caller of the installed library: only <qivlib.h> and libqiv.so.6. */
#include <qivlib.h>
#include <stdio.h>
#include <string.h>

/* Queries the version, checks the CPU and makes paired initialise and destroy calls from plain C.
   A failed check is counted and printed rather than ending the run, so later calls still happen,
   and the count decides the exit status. */
static int failures = 0;

static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

int main(void) {
    const char* version = QIVlib_version();
    check(version != NULL && strcmp(version, "QIV SDK LINUX 09:01:28 Dec 20 2024 6.1.1") == 0,
          "version text");
    check(version == QIVlib_version(), "version is one static text");
    check(QIVlib_is_supported_CPU(), "this machine has SSE4.1");
    check(QIVlib_initialize(), "first initialise");
    check(QIVlib_initialize(), "second initialise");
    /* Two destroys balance the two successful initialises above; the third is the extra one. */
    QIVlib_destroy();
    QIVlib_destroy();
    QIVlib_destroy(); /* one too many: not reported */
    check(QIVlib_initialize(), "initialise after an unbalanced destroy");
    QIVlib_destroy();
    if (failures == 0)
        printf("lifetime calls ok: %s\n", version);
    return failures == 0 ? 0 : 1;
}
