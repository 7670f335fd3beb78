/* The deflate engines side by side on one file, to choose the built-in gzip
 * codec's: zlib and libdeflate at level 6 (libdeflate in 1 MiB members, as
 * the codec writes them), ISA-L at its own levels 1-3, and inflating with
 * zlib and ISA-L as streams and libdeflate on the whole buffer.
 *   cc -O2 deflate_engines.c -lz -ldeflate -lisal && ./a.out FILE */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <zlib.h>
#include <libdeflate.h>
#include <isa-l/igzip_lib.h>
static double now(void){struct timespec t;clock_gettime(CLOCK_MONOTONIC,&t);return t.tv_sec+t.tv_nsec/1e9;}
int main(int argc,char**argv){
  FILE*f=fopen(argv[1],"rb");fseek(f,0,SEEK_END);size_t n=ftell(f);rewind(f);
  unsigned char*in=malloc(n);fread(in,1,n,f);fclose(f);
  size_t cap=n+n/10+1024;unsigned char*out=malloc(cap);unsigned char*back=malloc(n);
  const size_t B=1<<20;double t;size_t total;
  /* zlib -6 gzip, streaming */
  t=now();z_stream z;memset(&z,0,sizeof z);deflateInit2(&z,6,Z_DEFLATED,31,8,Z_DEFAULT_STRATEGY);
  z.next_in=in;z.avail_in=n;z.next_out=out;z.avail_out=cap;deflate(&z,Z_FINISH);size_t zl=z.total_out;deflateEnd(&z);
  printf("zlib -6 compress      %.2fs  %zu bytes\n",now()-t,zl);
  /* libdeflate -6, 1 MiB members */
  struct libdeflate_compressor*c=libdeflate_alloc_compressor(6);t=now();total=0;
  for(size_t o=0;o<n;o+=B){size_t l=n-o<B?n-o:B;total+=libdeflate_gzip_compress(c,in+o,l,out+total,cap-total);}
  printf("libdeflate -6 1MiB members %.2fs  %zu bytes\n",now()-t,total);
  for(int lv=1;lv<=3;lv++){ struct isal_zstream s;isal_deflate_init(&s);s.level=lv;s.gzip_flag=IGZIP_GZIP;
    size_t lb=lv==1?ISAL_DEF_LVL1_LARGE:lv==2?ISAL_DEF_LVL2_LARGE:ISAL_DEF_LVL3_LARGE;s.level_buf=malloc(lb);s.level_buf_size=lb;
    t=now();s.next_in=in;s.avail_in=n;s.next_out=out;s.avail_out=cap;s.end_of_stream=1;s.flush=NO_FLUSH;isal_deflate(&s);
    printf("isal level %d compress %.2fs  %u bytes\n",lv,now()-t,s.total_out);}
  /* inflate zlib of zlib output: recompress with zlib to have a gzip stream */
  memset(&z,0,sizeof z);deflateInit2(&z,6,Z_DEFLATED,31,8,Z_DEFAULT_STRATEGY);z.next_in=in;z.avail_in=n;z.next_out=out;z.avail_out=cap;deflate(&z,Z_FINISH);zl=z.total_out;deflateEnd(&z);
  unsigned char*chunk=malloc(1<<18);
  t=now();memset(&z,0,sizeof z);inflateInit2(&z,31);z.next_in=out;z.avail_in=zl;
  do{z.next_out=chunk;z.avail_out=1<<18;}while(inflate(&z,Z_NO_FLUSH)==Z_OK);printf("zlib inflate (256K out) %.2fs %lu\n",now()-t,z.total_out);inflateEnd(&z);
  t=now();struct inflate_state st;isal_inflate_init(&st);st.crc_flag=ISAL_GZIP;st.next_in=out;st.avail_in=zl;
  do{st.next_out=chunk;st.avail_out=1<<18;if(isal_inflate(&st)<0)break;}while(st.block_state!=ISAL_BLOCK_FINISH);printf("isal inflate (256K out) %.2fs %u\n",now()-t,st.total_out);
  struct libdeflate_decompressor*d=libdeflate_alloc_decompressor();size_t got;t=now();
  libdeflate_gzip_decompress(d,out,zl,back,n,&got);printf("libdeflate whole-buffer inflate %.2fs %zu\n",now()-t,got);
  return 0;}
