/* main.cpp: start-up, the listener and the connection workers */
int main(int, char **)
{
	return 0;
}
