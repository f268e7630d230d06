using System.Runtime.CompilerServices;

[assembly: InternalsVisibleTo("PkMifare232.Tests")]

namespace PkMifare232
{
    /// <summary>
    /// The 14 functions as <see cref="Reader"/> calls them: the library itself
    /// (<see cref="NativeLibraryCalls"/>), or in the tests a stand-in that
    /// answers what no reader can be made to send.
    /// </summary>
    internal interface ILibrary
    {
        byte OpenCom(int port);
        byte CloseCom();
        byte ResetDv();
        byte GetDvVer(byte[] version);
        byte GetDvState(byte[] state);
        byte LightBeepDv(int light, int shortBeeps, int longBeeps);
        byte SleepDv(int on);
        byte LogonDv(byte[] password);
        byte InitDvPwd(byte[] password);
        byte ChangeDvPwd(byte[] oldPassword, byte[] newPassword);
        byte GetCardType(int mode, byte[] type, byte[] info);
        byte ReadCard(int block, int blocks, int offset, int keyMode, byte[] key, ref int length, byte[] data);
        byte WriteCard(int block, int blocks, int offset, int keyMode, byte[] key, int length, byte[] data);
        byte ChangePwd(int block, int mode, byte[] oldKey, byte[] newKey);
    }

    internal sealed class NativeLibraryCalls : ILibrary
    {
        internal static readonly NativeLibraryCalls Instance = new NativeLibraryCalls();

        private NativeLibraryCalls()
        {
            NativeResolver.Register();
        }

        public byte OpenCom(int port) { return Native.Pelk_232_opencom(port); }
        public byte CloseCom() { return Native.Pelk_232_closecom(); }
        public byte ResetDv() { return Native.Pelk_232_resetdv(); }
        public byte GetDvVer(byte[] version) { return Native.Pelk_232_getdvver(version); }
        public byte GetDvState(byte[] state) { return Native.Pelk_232_getdvstate(state); }
        public byte LightBeepDv(int light, int a, int b) { return Native.Pelk_232_lightbeepdv(light, a, b); }
        public byte SleepDv(int on) { return Native.Pelk_232_sleepdv(on); }
        public byte LogonDv(byte[] password) { return Native.Pelk_232_logondv(password); }
        public byte InitDvPwd(byte[] password) { return Native.Pelk_232_initdvpwd(password); }
        public byte ChangeDvPwd(byte[] o, byte[] n) { return Native.Pelk_232_changedvpwd(o, n); }
        public byte GetCardType(int mode, byte[] type, byte[] info) { return Native.Pelk_232_getcardtype(mode, type, info); }

        public byte ReadCard(int block, int blocks, int offset, int keyMode, byte[] key, ref int length, byte[] data)
        {
            return Native.Pelk_232_readcard(block, blocks, offset, keyMode, key, ref length, data);
        }

        public byte WriteCard(int block, int blocks, int offset, int keyMode, byte[] key, int length, byte[] data)
        {
            return Native.Pelk_232_writecard(block, blocks, offset, keyMode, key, length, data);
        }

        public byte ChangePwd(int block, int mode, byte[] o, byte[] n) { return Native.Pelk_232_changepwd(block, mode, o, n); }
    }
}
