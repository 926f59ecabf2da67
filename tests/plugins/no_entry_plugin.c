/* A library that loads but exports no plugin entry point. */
__attribute__((visibility("default"))) int qiv_not_a_plugin(void) {
    return 0;
}
