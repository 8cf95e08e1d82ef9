// Entry point of veloxa-server.
int main()
{
    return 0;
}
