using System;
using System.Runtime.CompilerServices;
using System.Text;

[assembly: InternalsVisibleTo("PkMifare232.Tests")]

namespace PkMifare232
{
    /// <summary>
    /// One reader's link as <see cref="Reader"/> calls it: a handle of the
    /// library (<see cref="NativeHandle"/>), or in the tests a stand-in that
    /// answers what no reader can be made to send.
    /// </summary>
    internal interface ILibrary
    {
        /// <summary>Opens the link on <paramref name="port"/>: null when opened,
        /// else the library's account of what was tried and why it failed.</summary>
        string Open(string port);
        /// <summary>The device the link has open; empty when closed.</summary>
        string Device();
        byte Close();
        /// <summary>Releases the link; called once, when no call runs or follows.</summary>
        void Free();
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

    /// <summary>A handle of the library: a reader with a link of its own.</summary>
    internal sealed class NativeHandle : ILibrary
    {
        private IntPtr m_handle;

        internal NativeHandle()
        {
            NativeResolver.Register();
        }

        public string Open(string port)
        {
            IntPtr handle;
            if (Native.pkm_open(port, out handle) == 0)
            {
                m_handle = handle;
                return null;
            }
            return Text((buf, len) => Native.pkm_last_error(buf, len));
        }

        public string Device()
        {
            var h = m_handle;
            return Text((buf, len) => Native.pkm_device(h, buf, len));
        }

        public byte Close() { return Native.pkm_close(m_handle); }

        public void Free()
        {
            Native.pkm_free(m_handle);
            m_handle = IntPtr.Zero;
        }

        private static string Text(Func<byte[], UIntPtr, UIntPtr> get)
        {
            var buf = new byte[4096];
            get(buf, new UIntPtr((uint)buf.Length));
            int n = Array.IndexOf(buf, (byte)0);
            return Encoding.UTF8.GetString(buf, 0, n < 0 ? buf.Length : n);
        }

        public byte ResetDv() { return Native.pkm_resetdv(m_handle); }
        public byte GetDvVer(byte[] version) { return Native.pkm_getdvver(m_handle, version); }
        public byte GetDvState(byte[] state) { return Native.pkm_getdvstate(m_handle, state); }
        public byte LightBeepDv(int light, int a, int b) { return Native.pkm_lightbeepdv(m_handle, light, a, b); }
        public byte SleepDv(int on) { return Native.pkm_sleepdv(m_handle, on); }
        public byte LogonDv(byte[] password) { return Native.pkm_logondv(m_handle, password); }
        public byte InitDvPwd(byte[] password) { return Native.pkm_initdvpwd(m_handle, password); }
        public byte ChangeDvPwd(byte[] o, byte[] n) { return Native.pkm_changedvpwd(m_handle, o, n); }
        public byte GetCardType(int mode, byte[] type, byte[] info) { return Native.pkm_getcardtype(m_handle, mode, type, info); }

        public byte ReadCard(int block, int blocks, int offset, int keyMode, byte[] key, ref int length, byte[] data)
        {
            return Native.pkm_readcard(m_handle, block, blocks, offset, keyMode, key, ref length, data);
        }

        public byte WriteCard(int block, int blocks, int offset, int keyMode, byte[] key, int length, byte[] data)
        {
            return Native.pkm_writecard(m_handle, block, blocks, offset, keyMode, key, length, data);
        }

        public byte ChangePwd(int block, int mode, byte[] o, byte[] n) { return Native.pkm_changepwd(m_handle, block, mode, o, n); }
    }
}
