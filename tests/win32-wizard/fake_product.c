/* The product's stand-in for the wizard's runs under Wine: bin\zav.exe of a test installation. The
 * wizard reads its version resource (fake_product.rc) and its checksum; run, it does nothing. */
int main(void) { return 0; }
