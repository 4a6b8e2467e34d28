// Operations of VKNFilter's control service, from which soapcpp2 generates
// the serialisers and the dispatcher at build time.
//gsoap ns service name: vknFilter
//gsoap ns service namespace: urn:vknFilter
//gsoap ns service location: http://localhost:15550
//gsoap ns schema namespace: urn:vknFilter
//gsoap ns service style: rpc
//gsoap ns service encoding: encoded

int ns__command(char* classname, char* commandname, char* value, char** ret);
int ns__ping(int* ret);
