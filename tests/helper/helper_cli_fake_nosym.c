/* A loadable library that lacks the login framework's lock function. */
int helperCliUnrelatedFunction(void) {
    return 7;
}
