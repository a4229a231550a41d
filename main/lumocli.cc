// lumocli entry: start-up and the command tree.
int main() { return 0; }
