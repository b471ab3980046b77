// SPDX-License-Identifier: MIT
// A static program that does nothing: the yardstick of process start for
// bench/run.py's 100-byte pair. Not part of fileeq.
int main()
{
    return 0;
}
