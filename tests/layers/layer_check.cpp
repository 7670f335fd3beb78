// Linked with every object of the lower archiver layers pulled in whole and
// nothing above them: any call from a lower layer into a higher one is an
// undefined reference, and the link fails. Nothing here is ever run.
int main() { return 0; }
