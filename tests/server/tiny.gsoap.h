// The tiny control service of the shell test.
//gsoap ns service name: tiny
//gsoap ns service namespace: urn:tiny
//gsoap ns schema namespace: urn:tiny
//gsoap ns service style: rpc
//gsoap ns service encoding: encoded

int ns__echo(char* text, char** ret);
